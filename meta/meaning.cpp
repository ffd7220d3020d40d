// Meanings of stored values and the standard names of fields. The codes and
// units are those of EXIF 2.32 (CIPA DC-008), TIFF 6.0, the IPTC
// Information Interchange Model 4.2 and the XMP namespaces cameras and
// editors write.
#include "meta/meaning.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <span>
#include <vector>

namespace meta {
namespace {

// --- names ---------------------------------------------------------------------

struct TagName {
  // Tag number of the entry within its directory; FindTag compares it exactly, so the same number
  // can appear in several of the tables below with different labels.
  std::uint32_t tag;
  const wchar_t* xmp;  // the property name of the XMP "exif" and "tiff" namespaces, or null
  // Human-readable name shown for the entry; StandardTagLabel and XmpPropertyLabel return this
  // pointer directly, so it must point at static text.
  const wchar_t* label;
};

// Entries of the main image directory. NamesOf also returns this table for the thumbnail directory
// and for any directory it does not name. Lookups scan it in order and stop at the first match, so
// the order only matters if a tag number is repeated.
constexpr TagName kTiffNames[] = {
    {254, nullptr, L"Subfile type"},
    {255, nullptr, L"Old subfile type"},
    {256, L"ImageWidth", L"Width"},
    {257, L"ImageLength", L"Height"},
    {258, L"BitsPerSample", L"Bits per sample"},
    {259, L"Compression", L"Compression"},
    {262, L"PhotometricInterpretation", L"Photometric interpretation"},
    {263, nullptr, L"Thresholding"},
    {264, nullptr, L"Cell width"},
    {265, nullptr, L"Cell height"},
    {266, nullptr, L"Fill order"},
    {269, nullptr, L"Document name"},
    {270, L"ImageDescription", L"Description"},
    {271, L"Make", L"Camera make"},
    {272, L"Model", L"Camera model"},
    {273, nullptr, L"Strip offsets"},
    {274, L"Orientation", L"Orientation"},
    {277, L"SamplesPerPixel", L"Samples per pixel"},
    {278, nullptr, L"Rows per strip"},
    {279, nullptr, L"Strip byte counts"},
    {280, nullptr, L"Minimum sample value"},
    {281, nullptr, L"Maximum sample value"},
    {282, L"XResolution", L"Horizontal resolution"},
    {283, L"YResolution", L"Vertical resolution"},
    {284, L"PlanarConfiguration", L"Planar configuration"},
    {285, nullptr, L"Page name"},
    {286, nullptr, L"Horizontal position"},
    {287, nullptr, L"Vertical position"},
    {288, nullptr, L"Free offsets"},
    {289, nullptr, L"Free byte counts"},
    {290, nullptr, L"Grey response unit"},
    {291, nullptr, L"Grey response curve"},
    {292, nullptr, L"T4 options"},
    {293, nullptr, L"T6 options"},
    {296, L"ResolutionUnit", L"Resolution unit"},
    {297, nullptr, L"Page number"},
    {301, L"TransferFunction", L"Transfer function"},
    {305, L"Software", L"Software"},
    {306, L"DateTime", L"Date modified"},
    {315, L"Artist", L"Artist"},
    {316, nullptr, L"Host computer"},
    {317, nullptr, L"Predictor"},
    {318, L"WhitePoint", L"White point"},
    {319, L"PrimaryChromaticities", L"Primary chromaticities"},
    {320, nullptr, L"Colour map"},
    {321, nullptr, L"Halftone hints"},
    {322, nullptr, L"Tile width"},
    {323, nullptr, L"Tile height"},
    {324, nullptr, L"Tile offsets"},
    {325, nullptr, L"Tile byte counts"},
    {330, nullptr, L"Sub-images"},
    {332, nullptr, L"Ink set"},
    {333, nullptr, L"Ink names"},
    {334, nullptr, L"Number of inks"},
    {336, nullptr, L"Dot range"},
    {337, nullptr, L"Target printer"},
    {338, nullptr, L"Extra samples"},
    {339, nullptr, L"Sample format"},
    {340, nullptr, L"Smallest sample value"},
    {341, nullptr, L"Largest sample value"},
    {342, nullptr, L"Transfer range"},
    {343, nullptr, L"Clip path"},
    {347, nullptr, L"JPEG tables"},
    {512, nullptr, L"JPEG process"},
    {513, nullptr, L"JPEG data offset"},
    {514, nullptr, L"JPEG data length"},
    {515, nullptr, L"JPEG restart interval"},
    {517, nullptr, L"JPEG lossless predictors"},
    {518, nullptr, L"JPEG point transforms"},
    {519, nullptr, L"JPEG quantisation tables"},
    {520, nullptr, L"JPEG DC tables"},
    {521, nullptr, L"JPEG AC tables"},
    {529, L"YCbCrCoefficients", L"YCbCr coefficients"},
    {530, L"YCbCrSubSampling", L"YCbCr subsampling"},
    {531, L"YCbCrPositioning", L"YCbCr positioning"},
    {532, L"ReferenceBlackWhite", L"Reference black and white"},
    {700, nullptr, L"XMP packet"},
    {18246, nullptr, L"Rating"},
    {18249, nullptr, L"Rating (percent)"},
    {33421, nullptr, L"Colour filter repeat pattern"},
    {33422, nullptr, L"Colour filter pattern"},
    {33432, L"Copyright", L"Copyright"},
    {33723, nullptr, L"IPTC data"},
    {34377, nullptr, L"Photoshop data"},
    {34665, nullptr, L"EXIF directory"},
    {34675, nullptr, L"Colour profile"},
    {34853, nullptr, L"GPS directory"},
    {40091, nullptr, L"Title (Windows)"},
    {40092, nullptr, L"Comment (Windows)"},
    {40093, nullptr, L"Author (Windows)"},
    {40094, nullptr, L"Keywords (Windows)"},
    {40095, nullptr, L"Subject (Windows)"},
    {50341, nullptr, L"Print image matching"},
    {59932, nullptr, L"Padding"},
};

// Entries of the EXIF sub-directory. Tag 34855 appears twice: FindTag stops at the first entry,
// and FindXmpName matches either XMP name to the same tag. Both entries carry the same label, so
// the result does not depend on which one a lookup reaches.
constexpr TagName kExifNames[] = {
    {33434, L"ExposureTime", L"Exposure time"},
    {33437, L"FNumber", L"F-number"},
    {34850, L"ExposureProgram", L"Exposure program"},
    {34852, L"SpectralSensitivity", L"Spectral sensitivity"},
    {34855, L"ISOSpeedRatings", L"ISO speed"},
    {34856, L"OECF", L"Opto-electronic conversion function"},
    {34864, L"SensitivityType", L"Sensitivity type"},
    {34865, L"StandardOutputSensitivity", L"Standard output sensitivity"},
    {34866, L"RecommendedExposureIndex", L"Recommended exposure index"},
    {34867, L"ISOSpeed", L"ISO speed value"},
    {34868, L"ISOSpeedLatitudeyyy", L"ISO speed latitude yyy"},
    {34869, L"ISOSpeedLatitudezzz", L"ISO speed latitude zzz"},
    {36864, L"ExifVersion", L"EXIF version"},
    {36867, L"DateTimeOriginal", L"Date taken"},
    {36868, L"DateTimeDigitized", L"Date digitized"},
    {36880, L"OffsetTime", L"Time zone"},
    {36881, L"OffsetTimeOriginal", L"Time zone (taken)"},
    {36882, L"OffsetTimeDigitized", L"Time zone (digitized)"},
    {37121, L"ComponentsConfiguration", L"Components configuration"},
    {37122, L"CompressedBitsPerPixel", L"Compressed bits per pixel"},
    {37377, L"ShutterSpeedValue", L"Shutter speed value"},
    {37378, L"ApertureValue", L"Aperture value"},
    {37379, L"BrightnessValue", L"Brightness value"},
    {37380, L"ExposureBiasValue", L"Exposure bias"},
    {37381, L"MaxApertureValue", L"Maximum aperture"},
    {37382, L"SubjectDistance", L"Subject distance"},
    {37383, L"MeteringMode", L"Metering mode"},
    {37384, L"LightSource", L"Light source"},
    {37385, L"Flash", L"Flash"},
    {37386, L"FocalLength", L"Focal length"},
    {37396, L"SubjectArea", L"Subject area"},
    {37500, L"MakerNote", L"Maker note"},
    {37510, L"UserComment", L"User comment"},
    {37520, L"SubSecTime", L"Sub-second time"},
    {37521, L"SubSecTimeOriginal", L"Sub-second time (taken)"},
    {37522, L"SubSecTimeDigitized", L"Sub-second time (digitized)"},
    {37888, L"Temperature", L"Temperature"},
    {37889, L"Humidity", L"Humidity"},
    {37890, L"Pressure", L"Pressure"},
    {37891, L"WaterDepth", L"Water depth"},
    {37892, L"Acceleration", L"Acceleration"},
    {37893, L"CameraElevationAngle", L"Camera elevation angle"},
    {40960, L"FlashpixVersion", L"FlashPix version"},
    {40961, L"ColorSpace", L"Colour space"},
    {40962, L"PixelXDimension", L"Pixel width"},
    {40963, L"PixelYDimension", L"Pixel height"},
    {40964, L"RelatedSoundFile", L"Related sound file"},
    {40965, nullptr, L"Interoperability directory"},
    {41483, L"FlashEnergy", L"Flash energy"},
    {41484, L"SpatialFrequencyResponse", L"Spatial frequency response"},
    {41486, L"FocalPlaneXResolution", L"Focal plane X resolution"},
    {41487, L"FocalPlaneYResolution", L"Focal plane Y resolution"},
    {41488, L"FocalPlaneResolutionUnit", L"Focal plane resolution unit"},
    {41492, L"SubjectLocation", L"Subject location"},
    {41493, L"ExposureIndex", L"Exposure index"},
    {41495, L"SensingMethod", L"Sensing method"},
    {41728, L"FileSource", L"File source"},
    {41729, L"SceneType", L"Scene type"},
    {41730, L"CFAPattern", L"Colour filter array pattern"},
    {41985, L"CustomRendered", L"Custom rendered"},
    {41986, L"ExposureMode", L"Exposure mode"},
    {41987, L"WhiteBalance", L"White balance"},
    {41988, L"DigitalZoomRatio", L"Digital zoom ratio"},
    {41989, L"FocalLengthIn35mmFilm", L"Focal length (35 mm)"},
    {41990, L"SceneCaptureType", L"Scene capture type"},
    {41991, L"GainControl", L"Gain control"},
    {41992, L"Contrast", L"Contrast"},
    {41993, L"Saturation", L"Saturation"},
    {41994, L"Sharpness", L"Sharpness"},
    {41995, L"DeviceSettingDescription", L"Device settings"},
    {41996, L"SubjectDistanceRange", L"Subject distance range"},
    {42016, L"ImageUniqueID", L"Image unique ID"},
    {42032, L"CameraOwnerName", L"Camera owner"},
    {42033, L"BodySerialNumber", L"Body serial number"},
    {42034, L"LensSpecification", L"Lens specification"},
    {42035, L"LensMake", L"Lens make"},
    {42036, L"LensModel", L"Lens model"},
    {42037, L"LensSerialNumber", L"Lens serial number"},
    {42080, L"CompositeImage", L"Composite image"},
    {42081, L"SourceImageNumberOfCompositeImage", L"Source images of composite"},
    {42082, L"SourceExposureTimesOfCompositeImage", L"Source exposure times of composite"},
    {42240, L"Gamma", L"Gamma"},
    // EXIF 2.3 for XMP names the sensitivity again.
    {34855, L"PhotographicSensitivity", L"ISO speed"},
};

// Entries of the GPS sub-directory. XmpTag searches this table for "exif" and "exifEX" names that
// kExifNames lacks, so "exif:GPSLatitude" resolves to GPS tag 2.
constexpr TagName kGpsNames[] = {
    {0, L"GPSVersionID", L"GPS version"},
    {1, L"GPSLatitudeRef", L"Latitude (N or S)"},
    {2, L"GPSLatitude", L"Latitude"},
    {3, L"GPSLongitudeRef", L"Longitude (E or W)"},
    {4, L"GPSLongitude", L"Longitude"},
    {5, L"GPSAltitudeRef", L"Altitude reference"},
    {6, L"GPSAltitude", L"Altitude"},
    {7, L"GPSTimeStamp", L"Time (UTC)"},
    {8, L"GPSSatellites", L"Satellites"},
    {9, L"GPSStatus", L"Status"},
    {10, L"GPSMeasureMode", L"Measure mode"},
    {11, L"GPSDOP", L"Precision (DOP)"},
    {12, L"GPSSpeedRef", L"Speed unit"},
    {13, L"GPSSpeed", L"Speed"},
    {14, L"GPSTrackRef", L"Track reference"},
    {15, L"GPSTrack", L"Track"},
    {16, L"GPSImgDirectionRef", L"Image direction reference"},
    {17, L"GPSImgDirection", L"Image direction"},
    {18, L"GPSMapDatum", L"Map datum"},
    {19, L"GPSDestLatitudeRef", L"Destination latitude (N or S)"},
    {20, L"GPSDestLatitude", L"Destination latitude"},
    {21, L"GPSDestLongitudeRef", L"Destination longitude (E or W)"},
    {22, L"GPSDestLongitude", L"Destination longitude"},
    {23, L"GPSDestBearingRef", L"Destination bearing reference"},
    {24, L"GPSDestBearing", L"Destination bearing"},
    {25, L"GPSDestDistanceRef", L"Destination distance unit"},
    {26, L"GPSDestDistance", L"Destination distance"},
    {27, L"GPSProcessingMethod", L"Processing method"},
    {28, L"GPSAreaInformation", L"Area information"},
    {29, L"GPSDateStamp", L"Date (UTC)"},
    {30, L"GPSDifferential", L"Differential correction"},
    {31, L"GPSHPositioningError", L"Positioning error"},
};

// Entries of the interoperability directory. None has an XMP name, so XmpTag never resolves to
// this directory.
constexpr TagName kInteropNames[] = {
    {1, nullptr, L"Interoperability index"},       {2, nullptr, L"Interoperability version"},
    {4096, nullptr, L"Related image file format"}, {4097, nullptr, L"Related image width"},
    {4098, nullptr, L"Related image height"},
};

// Linear scan that returns the first entry with the tag, or null when the table has none.
const TagName* FindTag(std::span<const TagName> names, std::uint32_t tag) {
  for (const TagName& n : names) {
    if (n.tag == tag) return &n;
  }
  return nullptr;
}

// Exact, case-sensitive match on the XMP property name without its prefix; entries with a null
// name are skipped, so those tags have no XMP form.
const TagName* FindXmpName(std::span<const TagName> names, std::wstring_view name) {
  for (const TagName& n : names) {
    if (n.xmp && name == n.xmp) return &n;
  }
  return nullptr;
}

// Image, Thumbnail and any other directory fall to the default and share the TIFF table;
// StandardTagLabel gives two thumbnail tags their own names before reaching here.
std::span<const TagName> NamesOf(TagDir dir) {
  switch (dir) {
    case TagDir::Exif:
      return kExifNames;
    case TagDir::Gps:
      return kGpsNames;
    case TagDir::Interop:
      return kInteropNames;
    default:
      return kTiffNames;
  }
}

// One XMP property that has no EXIF or TIFF tag, paired with its display label.
struct XmpName {
  const wchar_t* name;  // qualified as the namespaces' usual prefixes write it
  const wchar_t* label;
};

// Consulted by XmpPropertyLabel only after XmpTag has failed, so an "exif:" name listed here is
// reached only when kExifNames and kGpsNames lack it. Matching is on the whole prefixed name, so a
// property written under another prefix is not found.
constexpr XmpName kXmpNames[] = {
    // Dublin Core
    {L"dc:contributor", L"Contributors"},
    {L"dc:coverage", L"Coverage"},
    {L"dc:creator", L"Creator"},
    {L"dc:date", L"Date"},
    {L"dc:description", L"Description"},
    {L"dc:format", L"Format"},
    {L"dc:identifier", L"Identifier"},
    {L"dc:language", L"Language"},
    {L"dc:publisher", L"Publisher"},
    {L"dc:relation", L"Relation"},
    {L"dc:rights", L"Copyright"},
    {L"dc:source", L"Source"},
    {L"dc:subject", L"Keywords"},
    {L"dc:title", L"Title"},
    {L"dc:type", L"Type"},
    // XMP basic
    {L"xmp:Advisory", L"Advisory"},
    {L"xmp:BaseURL", L"Base URL"},
    {L"xmp:CreateDate", L"Date created"},
    {L"xmp:CreatorTool", L"Creator tool"},
    {L"xmp:Identifier", L"Identifier"},
    {L"xmp:Label", L"Label"},
    {L"xmp:MetadataDate", L"Metadata date"},
    {L"xmp:ModifyDate", L"Date modified"},
    {L"xmp:Nickname", L"Nickname"},
    {L"xmp:Rating", L"Rating"},
    {L"xmp:Thumbnails", L"Thumbnails"},
    {L"xmpGImg:format", L"Format"},
    {L"xmpGImg:width", L"Width"},
    {L"xmpGImg:height", L"Height"},
    {L"xmpGImg:image", L"Image"},
    // XMP rights management
    {L"xmpRights:Certificate", L"Rights certificate"},
    {L"xmpRights:Marked", L"Copyrighted"},
    {L"xmpRights:Owner", L"Rights owner"},
    {L"xmpRights:UsageTerms", L"Usage terms"},
    {L"xmpRights:WebStatement", L"Copyright information URL"},
    // XMP media management
    {L"xmpMM:DerivedFrom", L"Derived from"},
    {L"xmpMM:DocumentID", L"Document ID"},
    {L"xmpMM:History", L"History"},
    {L"xmpMM:Ingredients", L"Ingredients"},
    {L"xmpMM:InstanceID", L"Instance ID"},
    {L"xmpMM:ManagedFrom", L"Managed from"},
    {L"xmpMM:Manager", L"Asset manager"},
    {L"xmpMM:ManageTo", L"Managed at"},
    {L"xmpMM:ManageUI", L"Management page"},
    {L"xmpMM:ManagerVariant", L"Asset manager variant"},
    {L"xmpMM:OriginalDocumentID", L"Original document ID"},
    {L"xmpMM:Pantry", L"Pantry"},
    {L"xmpMM:PreservedFileName", L"Original file name"},
    {L"xmpMM:RenditionClass", L"Rendition class"},
    {L"xmpMM:RenditionParams", L"Rendition parameters"},
    {L"xmpMM:VersionID", L"Version ID"},
    {L"xmpMM:Versions", L"Versions"},
    {L"stEvt:action", L"Action"},
    {L"stEvt:changed", L"Changed parts"},
    {L"stEvt:instanceID", L"Instance ID"},
    {L"stEvt:parameters", L"Parameters"},
    {L"stEvt:softwareAgent", L"Software"},
    {L"stEvt:when", L"When"},
    {L"stRef:documentID", L"Document ID"},
    {L"stRef:instanceID", L"Instance ID"},
    {L"stRef:originalDocumentID", L"Original document ID"},
    {L"stRef:renditionClass", L"Rendition class"},
    {L"stRef:filePath", L"File path"},
    // Photoshop
    {L"photoshop:AuthorsPosition", L"Creator's job title"},
    {L"photoshop:CaptionWriter", L"Caption writer"},
    {L"photoshop:Category", L"Category"},
    {L"photoshop:City", L"City"},
    {L"photoshop:ColorMode", L"Colour mode"},
    {L"photoshop:Country", L"Country"},
    {L"photoshop:Credit", L"Credit"},
    {L"photoshop:DateCreated", L"Date created"},
    {L"photoshop:DocumentAncestors", L"Document ancestors"},
    {L"photoshop:Headline", L"Headline"},
    {L"photoshop:History", L"History"},
    {L"photoshop:ICCProfile", L"Colour profile name"},
    {L"photoshop:Instructions", L"Instructions"},
    {L"photoshop:LegacyIPTCDigest", L"IPTC digest"},
    {L"photoshop:SidecarForExtension", L"Sidecar for"},
    {L"photoshop:Source", L"Source"},
    {L"photoshop:State", L"State or province"},
    {L"photoshop:SupplementalCategories", L"Supplemental categories"},
    {L"photoshop:TextLayers", L"Text layers"},
    {L"photoshop:TransmissionReference", L"Job identifier"},
    {L"photoshop:Urgency", L"Urgency"},
    // IPTC Core
    {L"Iptc4xmpCore:AltTextAccessibility", L"Alt text (accessibility)"},
    {L"Iptc4xmpCore:CountryCode", L"Country code"},
    {L"Iptc4xmpCore:CreatorContactInfo", L"Creator's contact info"},
    {L"Iptc4xmpCore:ExtDescrAccessibility", L"Extended description (accessibility)"},
    {L"Iptc4xmpCore:IntellectualGenre", L"Intellectual genre"},
    {L"Iptc4xmpCore:Location", L"Sublocation"},
    {L"Iptc4xmpCore:Scene", L"Scene code"},
    {L"Iptc4xmpCore:SubjectCode", L"Subject code"},
    {L"Iptc4xmpCore:CiAdrExtadr", L"Address"},
    {L"Iptc4xmpCore:CiAdrCity", L"City"},
    {L"Iptc4xmpCore:CiAdrRegion", L"State or province"},
    {L"Iptc4xmpCore:CiAdrPcode", L"Postal code"},
    {L"Iptc4xmpCore:CiAdrCtry", L"Country"},
    {L"Iptc4xmpCore:CiTelWork", L"Phone"},
    {L"Iptc4xmpCore:CiEmailWork", L"Email"},
    {L"Iptc4xmpCore:CiUrlWork", L"Web address"},
    // IPTC Extension
    {L"Iptc4xmpExt:AddlModelInfo", L"Additional model information"},
    {L"Iptc4xmpExt:ArtworkOrObject", L"Artwork or object"},
    {L"Iptc4xmpExt:CVterm", L"Controlled vocabulary term"},
    {L"Iptc4xmpExt:DigImageGUID", L"Digital image GUID"},
    {L"Iptc4xmpExt:DigitalSourceType", L"Digital source type"},
    {L"Iptc4xmpExt:Event", L"Event"},
    {L"Iptc4xmpExt:EventId", L"Event identifier"},
    {L"Iptc4xmpExt:Genre", L"Genre"},
    {L"Iptc4xmpExt:ImageRegion", L"Image region"},
    {L"Iptc4xmpExt:LocationCreated", L"Location created"},
    {L"Iptc4xmpExt:LocationShown", L"Location shown"},
    {L"Iptc4xmpExt:MaxAvailHeight", L"Largest available height"},
    {L"Iptc4xmpExt:MaxAvailWidth", L"Largest available width"},
    {L"Iptc4xmpExt:ModelAge", L"Model age"},
    {L"Iptc4xmpExt:OrganisationInImageCode", L"Organisation code"},
    {L"Iptc4xmpExt:OrganisationInImageName", L"Organisation shown"},
    {L"Iptc4xmpExt:PersonInImage", L"Person shown"},
    {L"Iptc4xmpExt:PersonInImageWDetails", L"Person shown (details)"},
    {L"Iptc4xmpExt:ProductInImage", L"Product shown"},
    {L"Iptc4xmpExt:RegistryId", L"Registry entry"},
    {L"Iptc4xmpExt:AOCopyrightNotice", L"Copyright notice"},
    {L"Iptc4xmpExt:AOCreator", L"Creator"},
    {L"Iptc4xmpExt:AODateCreated", L"Date created"},
    {L"Iptc4xmpExt:AOSource", L"Source"},
    {L"Iptc4xmpExt:AOSourceInvNo", L"Source inventory number"},
    {L"Iptc4xmpExt:AOTitle", L"Title"},
    {L"Iptc4xmpExt:City", L"City"},
    {L"Iptc4xmpExt:CountryCode", L"Country code"},
    {L"Iptc4xmpExt:CountryName", L"Country"},
    {L"Iptc4xmpExt:LocationId", L"Location identifier"},
    {L"Iptc4xmpExt:LocationName", L"Location name"},
    {L"Iptc4xmpExt:ProvinceState", L"State or province"},
    {L"Iptc4xmpExt:Sublocation", L"Sublocation"},
    {L"Iptc4xmpExt:WorldRegion", L"World region"},
    {L"Iptc4xmpExt:PersonName", L"Name"},
    {L"Iptc4xmpExt:PersonId", L"Identifier"},
    {L"Iptc4xmpExt:RegItemId", L"Item identifier"},
    {L"Iptc4xmpExt:RegOrgId", L"Organisation identifier"},
    // Camera extras
    {L"aux:ApproximateFocusDistance", L"Approximate focus distance"},
    {L"aux:DistortionCorrectionAlreadyApplied", L"Distortion corrected"},
    {L"aux:Firmware", L"Firmware"},
    {L"aux:FlashCompensation", L"Flash compensation"},
    {L"aux:ImageNumber", L"Image number"},
    {L"aux:IsMergedHDR", L"Merged HDR"},
    {L"aux:IsMergedPanorama", L"Merged panorama"},
    {L"aux:Lens", L"Lens"},
    {L"aux:LensDistortInfo", L"Lens distortion"},
    {L"aux:LensID", L"Lens ID"},
    {L"aux:LensInfo", L"Lens specification"},
    {L"aux:LensSerialNumber", L"Lens serial number"},
    {L"aux:OwnerName", L"Camera owner"},
    {L"aux:SerialNumber", L"Body serial number"},
    {L"aux:VignetteCorrectionAlreadyApplied", L"Vignetting corrected"},
    {L"aux:LateralChromaticAberrationCorrectionAlreadyApplied", L"Chromatic aberration corrected"},
    // Lightroom
    {L"lr:hierarchicalSubject", L"Hierarchical keywords"},
    {L"lr:privateRTKInfo", L"Private RTK info"},
    {L"lr:weightedFlatSubject", L"Weighted keywords"},
    // The flash structure of the EXIF namespace
    {L"exif:Fired", L"Fired"},
    {L"exif:Return", L"Return light"},
    {L"exif:Mode", L"Mode"},
    {L"exif:Function", L"No flash function"},
    {L"exif:RedEyeMode", L"Red-eye reduction"},
    // Other EXIF structures
    {L"exif:Columns", L"Columns"},
    {L"exif:Rows", L"Rows"},
    {L"exif:Names", L"Names"},
    {L"exif:Values", L"Values"},
    {L"exif:Settings", L"Settings"},
};

// The EXIF or TIFF tag an XMP property stands for: exif:FNumber is EXIF tag
// 33437. False for other namespaces and unknown names.
bool XmpTag(std::wstring_view qualified, TagDir* dir, const TagName** name) {
  // Splits at the first colon, so "exif:FNumber" gives prefix "exif" and local name "FNumber"; a
  // name with no colon has no namespace and is rejected.
  const std::size_t colon = qualified.find(L':');
  if (colon == std::wstring_view::npos) return false;
  const std::wstring_view prefix = qualified.substr(0, colon), local = qualified.substr(colon + 1);
  // For "tiff" the directory is set to Image before the lookup, so *dir is written even when the
  // name is unknown and the result is false.
  if (prefix == L"tiff") {
    *dir = TagDir::Image;
    *name = FindXmpName(kTiffNames, local);
    return *name != nullptr;
  }
  // "exif" and "exifEX" names share one search: kExifNames first, then kGpsNames. *dir is left as
  // Gps when both searches fail, so callers must check the result before using *dir or *name.
  if (prefix != L"exif" && prefix != L"exifEX") return false;
  if ((*name = FindXmpName(kExifNames, local))) {
    *dir = TagDir::Exif;
    return true;
  }
  *dir = TagDir::Gps;
  *name = FindXmpName(kGpsNames, local);
  return *name != nullptr;
}

// Label of a prefixed XMP property name. EXIF and TIFF properties take the label of their tag, so
// "exif:FNumber" gives "F-number"; other names come from kXmpNames, so "dc:title" gives "Title".
// Null when neither source knows the name.
const wchar_t* XmpPropertyLabel(std::wstring_view qualified) {
  TagDir dir;
  const TagName* tag = nullptr;
  if (XmpTag(qualified, &dir, &tag)) return tag->label;
  for (const XmpName& n : kXmpNames) {
    if (qualified == n.name) return n.label;
  }
  return nullptr;
}

// One IPTC dataset, found either by its record and dataset numbers or by its name.
struct IptcName {
  // Record and dataset numbers as stored in the IPTC stream; IptcLabel compares them with parsed
  // numbers.
  std::uint8_t record, dataset;
  const wchar_t* name;  // as the reader names record 2 datasets, or null
  const wchar_t* label;
};

// Record 1 entries have no name, so IptcLabel finds them only in the "record:dataset" form.
constexpr IptcName kIptcNames[] = {
    {1, 0, nullptr, L"Envelope record version"},
    {1, 5, nullptr, L"Destination"},
    {1, 20, nullptr, L"File format"},
    {1, 22, nullptr, L"File format version"},
    {1, 30, nullptr, L"Service identifier"},
    {1, 40, nullptr, L"Envelope number"},
    {1, 50, nullptr, L"Product identifier"},
    {1, 60, nullptr, L"Envelope priority"},
    {1, 70, nullptr, L"Date sent"},
    {1, 80, nullptr, L"Time sent"},
    {1, 90, nullptr, L"Coded character set"},
    {1, 100, nullptr, L"Unique name of object"},
    {1, 120, nullptr, L"ARM identifier"},
    {1, 122, nullptr, L"ARM version"},
    {2, 0, L"ApplicationRecordVersion", L"Record version"},
    {2, 3, L"ObjectTypeReference", L"Object type reference"},
    {2, 4, L"ObjectAttributeReference", L"Object attribute reference"},
    {2, 5, L"ObjectName", L"Object name"},
    {2, 7, L"EditStatus", L"Edit status"},
    {2, 8, L"EditorialUpdate", L"Editorial update"},
    {2, 10, L"Urgency", L"Urgency"},
    {2, 12, L"SubjectReference", L"Subject reference"},
    {2, 15, L"Category", L"Category"},
    {2, 20, L"SupplementalCategories", L"Supplemental categories"},
    {2, 22, L"FixtureIdentifier", L"Fixture identifier"},
    {2, 25, L"Keywords", L"Keywords"},
    {2, 26, L"ContentLocationCode", L"Content location code"},
    {2, 27, L"ContentLocationName", L"Content location name"},
    {2, 30, L"ReleaseDate", L"Release date"},
    {2, 35, L"ReleaseTime", L"Release time"},
    {2, 37, L"ExpirationDate", L"Expiration date"},
    {2, 38, L"ExpirationTime", L"Expiration time"},
    {2, 40, L"SpecialInstructions", L"Special instructions"},
    {2, 42, L"ActionAdvised", L"Action advised"},
    {2, 45, L"ReferenceService", L"Reference service"},
    {2, 47, L"ReferenceDate", L"Reference date"},
    {2, 50, L"ReferenceNumber", L"Reference number"},
    {2, 55, L"DateCreated", L"Date created"},
    {2, 60, L"TimeCreated", L"Time created"},
    {2, 62, L"DigitalCreationDate", L"Digital creation date"},
    {2, 63, L"DigitalCreationTime", L"Digital creation time"},
    {2, 65, L"OriginatingProgram", L"Originating program"},
    {2, 70, L"ProgramVersion", L"Program version"},
    {2, 75, L"ObjectCycle", L"Object cycle"},
    {2, 80, L"By-line", L"Creator"},
    {2, 85, L"By-lineTitle", L"Creator's job title"},
    {2, 90, L"City", L"City"},
    {2, 92, L"Sub-location", L"Sublocation"},
    {2, 95, L"Province-State", L"State or province"},
    {2, 100, L"Country-PrimaryLocationCode", L"Country code"},
    {2, 101, L"Country-PrimaryLocationName", L"Country"},
    {2, 103, L"OriginalTransmissionReference", L"Job identifier"},
    {2, 105, L"Headline", L"Headline"},
    {2, 110, L"Credit", L"Credit"},
    {2, 115, L"Source", L"Source"},
    {2, 116, L"CopyrightNotice", L"Copyright notice"},
    {2, 118, L"Contact", L"Contact"},
    {2, 120, L"Caption-Abstract", L"Caption"},
    {2, 122, L"Writer-Editor", L"Caption writer"},
    {2, 125, nullptr, L"Rasterised caption"},
    {2, 130, L"ImageType", L"Image type"},
    {2, 131, L"ImageOrientation", L"Image orientation"},
    {2, 135, L"LanguageIdentifier", L"Language"},
    {2, 150, nullptr, L"Audio type"},
    {2, 151, nullptr, L"Audio sampling rate"},
    {2, 152, nullptr, L"Audio sampling resolution"},
    {2, 153, nullptr, L"Audio duration"},
    {2, 154, nullptr, L"Audio outcue"},
    {2, 184, nullptr, L"Job ID"},
    {2, 185, nullptr, L"Master document ID"},
    {2, 186, nullptr, L"Short document ID"},
    {2, 187, nullptr, L"Unique document ID"},
    {2, 188, nullptr, L"Owner ID"},
    {2, 200, nullptr, L"Preview file format"},
    {2, 201, nullptr, L"Preview file format version"},
    {2, 202, nullptr, L"Preview data"},
};

// --- reading value text ------------------------------------------------------------

// Values past this are not shown as numbers: no real tag comes near it, and
// printing one would only fill the column.
constexpr double kLargest = 1e12;

// One number as the value texts write it: "n/d", "-n/d", "n", or a decimal
// ("2.5", "1e-05"). Empty for anything else and for a zero denominator.
std::optional<double> NumberOf(std::wstring_view t) {
  // Texts over 40 characters are rejected before parsing, which also bounds the digit loop below.
  if (t.empty() || t.size() > 40) return std::nullopt;
  const std::size_t slash = t.find(L'/');
  // Parses an optional sign followed by at least one digit. Accumulating in a double cannot
  // overflow within the 40-character cap, though long values lose precision.
  auto whole = [](std::wstring_view s, double* out) {
    std::size_t i = 0;
    bool negative = false;
    // A leading "+" is accepted and ignored; a sign with no digits after it fails the next check.
    if (i < s.size() && (s[i] == L'-' || s[i] == L'+')) negative = s[i++] == L'-';
    if (i == s.size()) return false;
    double v = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < L'0' || s[i] > L'9') return false;
      v = v * 10 + (s[i] - L'0');
    }
    *out = negative ? -v : v;
    return true;
  };
  // Fraction form: each side must be a whole number and may carry its own sign, so "-3/4" and
  // "3/-4" both give -0.75. A zero denominator, as in "0/0", gives no number.
  if (slash != std::wstring_view::npos) {
    double n = 0, d = 0;
    if (!whole(t.substr(0, slash), &n) || !whole(t.substr(slash + 1), &d) || d == 0) {
      return std::nullopt;
    }
    return n / d;
  }
  double v = 0;
  // Plain integers end here; only other texts go on to the decimal parser.
  if (whole(t, &v)) return v;
  const std::wstring s(t);
  // Allows only digits, signs, points and exponent letters before wcstod sees the text, so
  // spellings such as "inf", "nan" or hexadecimal are rejected.
  if (s.find_first_not_of(L"0123456789+-.eE") != std::wstring::npos) return std::nullopt;
  wchar_t* end = nullptr;
  v = std::wcstod(s.c_str(), &end);
  // The whole text must be consumed: "1e" parses only the "1" and is rejected. isfinite rejects
  // overflow such as "1e999".
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Splits on spaces only; runs of spaces collapse and empty text gives no tokens. The views point
// into `text`, which must outlive the result.
std::vector<std::wstring_view> Tokens(std::wstring_view text) {
  std::vector<std::wstring_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == L' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != L' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// All numbers of the text, or empty when any is not a number or the count
// is not `count` (0 takes any count from 1).
std::vector<double> NumbersOf(std::wstring_view text, std::size_t count) {
  // The count check runs before parsing, so a wrong token count fails without parsing any token.
  const std::vector<std::wstring_view> tokens = Tokens(text);
  if (tokens.empty() || (count && tokens.size() != count)) return {};
  std::vector<double> out;
  for (std::wstring_view t : tokens) {
    const std::optional<double> v = NumberOf(t);
    // One bad or oversized token empties the whole result rather than dropping that token.
    if (!v || std::fabs(*v) > kLargest) return {};
    out.push_back(*v);
  }
  return out;
}

// Exactly one number: "1/250" gives 0.004, while "1 2" or "" give none.
std::optional<double> OneNumber(std::wstring_view text) {
  const std::vector<double> v = NumbersOf(text, 1);
  if (v.empty()) return std::nullopt;
  return v[0];
}

// One whole number (no fraction, no decimal point).
std::optional<std::int64_t> Whole(std::wstring_view text) {
  // A value written as a fraction fails even when it is whole, so "5/1" is rejected while "5" and
  // "+5" are accepted.
  const std::vector<std::wstring_view> tokens = Tokens(text);
  if (tokens.size() != 1 || tokens[0].find_first_of(L"/.eE") != std::wstring_view::npos) {
    return std::nullopt;
  }
  const std::optional<double> v = NumberOf(tokens[0]);
  if (!v || std::fabs(*v) > kLargest) return std::nullopt;
  // The value has no fraction and lies within kLargest, so the conversion loses nothing.
  return static_cast<std::int64_t>(*v);
}

// The numerator of a single rational, as written.
std::wstring_view Numerator(std::wstring_view text) {
  // Only the first token, cut at its slash: "4294967295/1" gives "4294967295", "7" gives "7", and
  // text of two or more tokens gives an empty view.
  const std::vector<std::wstring_view> tokens = Tokens(text);
  if (tokens.size() != 1) return {};
  return tokens[0].substr(0, tokens[0].find(L'/'));
}

// EXIF writes "unknown" as a numerator of all ones: 4294967295 unsigned, -1
// signed.
bool AllOnesNumerator(std::wstring_view text) {
  // Compares the numerator text as written, whatever the denominator.
  const std::wstring_view n = Numerator(text);
  return n == L"4294967295" || n == L"-1";
}

// --- writing numbers -----------------------------------------------------------------

// The number with at most `decimals` decimals, trailing zeros dropped.
std::wstring Fixed(double v, int decimals) {
  // Non-finite and oversized values give an empty string, which callers treat as "no meaning".
  if (!std::isfinite(v) || std::fabs(v) > kLargest) return L"";
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%.*f", decimals, v);
  std::wstring s = buf;
  // Zeros are trimmed only after a decimal point, so "100" stays whole. Fixed(2.5, 2) prints
  // "2.50" and returns "2.5"; Fixed(3, 1) prints "3.0" and returns "3".
  if (s.find(L'.') != std::wstring::npos) {
    while (s.back() == L'0') s.pop_back();
    if (s.back() == L'.') s.pop_back();
  }
  // A small negative value rounds to "-0.00", which trims to "-0" and is shown as "0".
  if (s == L"-0") s = L"0";
  return s;
}

// Adds "+" to positive values only; "0", negative values and the empty string pass through
// unchanged. Signed(0.333, 2) gives "+0.33".
std::wstring Signed(double v, int decimals) {
  const std::wstring s = Fixed(v, decimals);
  if (s.empty() || s == L"0" || s[0] == L'-') return s;
  return L"+" + s;
}

// Two digits of a small number (0 to 99).
std::wstring TwoDigits(std::int64_t n) {
  // Only the last two decimal digits are printed, zero-padded, so 5 gives "05" and 123 gives "23";
  // callers pass values from 0 to 99.
  wchar_t buf[24];
  std::swprintf(buf, 24, L"%02d", static_cast<int>(n % 100));
  return buf;
}

// A time in seconds as photographers write it: "1/250 s", "0.3 s", "30 s".
std::wstring Seconds(double t) {
  // The negated comparison rejects zero, negative values and NaN in one test.
  if (!(t > 0) || t > 1e7) return L"";
  const double inverse = 1 / t;
  const double n = std::round(inverse);
  // Shown as a fraction when shorter than a quarter second, or under a second and within 2% of
  // 1/n. 0.004 gives "1/250 s"; 0.333 gives "1/3 s"; 0.3 gives n = 3 but 0.9 is 10% off, so "0.3
  // s". From one second up it prints decimals: 30 gives "30 s".
  if (n >= 1 && n <= 1e9 && (t < 0.25 || (t < 1 && std::fabs(n * t - 1) < 0.02))) {
    return L"1/" + Fixed(n, 0) + L" s";
  }
  return Fixed(t, t < 1 ? 2 : 1) + L" s";
}

std::wstring FNumber(double n) {
  // One decimal at most: 2.8 gives "f/2.8" and 8 gives "f/8".
  if (!(n > 0) || n > 1e6) return L"";
  return L"f/" + Fixed(n, 1);
}

// Keeps the raw code visible, for example "Unknown (9)"; DisplayValue later sees the code as a
// word in it and adds nothing.
std::wstring Unknown(std::int64_t code) { return L"Unknown (" + std::to_wstring(code) + L")"; }

// --- enumerations ------------------------------------------------------------------

struct Code {
  // The stored numeric value as Whole parses it from the text.
  std::int64_t value;
  // Description shown in place of the value.
  const wchar_t* text;
};

constexpr Code kOrientation[] = {
    {1, L"Normal"},
    {2, L"Mirror horizontal"},
    {3, L"Rotate 180°"},
    {4, L"Mirror vertical"},
    {5, L"Mirror horizontal and rotate 270° clockwise"},
    {6, L"Rotate 90° clockwise"},
    {7, L"Mirror horizontal and rotate 90° clockwise"},
    {8, L"Rotate 270° clockwise"},
};
constexpr Code kResolutionUnit[] = {{1, L"No unit"}, {2, L"Inches"}, {3, L"Centimetres"}};
// Two codes, 8 and 32946, share the text "Deflate".
constexpr Code kCompression[] = {
    {1, L"Uncompressed"},
    {2, L"CCITT modified Huffman"},
    {3, L"CCITT Group 3 fax"},
    {4, L"CCITT Group 4 fax"},
    {5, L"LZW"},
    {6, L"JPEG (old style)"},
    {7, L"JPEG"},
    {8, L"Deflate"},
    {32773, L"PackBits"},
    {32946, L"Deflate"},
    {34712, L"JPEG 2000"},
    {34892, L"Lossy JPEG"},
    {34925, L"LZMA"},
    {50000, L"Zstandard"},
    {50001, L"WebP"},
};
constexpr Code kPhotometric[] = {
    {0, L"White is zero"},
    {1, L"Black is zero"},
    {2, L"RGB"},
    {3, L"Palette"},
    {4, L"Transparency mask"},
    {5, L"Separated (CMYK)"},
    {6, L"YCbCr"},
    {8, L"CIE L*a*b*"},
    {9, L"ICC L*a*b*"},
    {10, L"ITU L*a*b*"},
    {32803, L"Colour filter array"},
    {34892, L"Linear raw"},
};
constexpr Code kPlanar[] = {{1, L"Chunky"}, {2, L"Planar"}};
constexpr Code kYCbCrPositioning[] = {{1, L"Centred"}, {2, L"Co-sited"}};
constexpr Code kFillOrder[] = {{1, L"Normal"}, {2, L"Reversed"}};
constexpr Code kPredictor[] = {
    {1, L"None"}, {2, L"Horizontal differencing"}, {3, L"Floating point"}};
constexpr Code kExtraSamples[] = {
    {0, L"Unspecified"}, {1, L"Associated alpha"}, {2, L"Unassociated alpha"}};
constexpr Code kExposureProgram[] = {
    {0, L"Not defined"},       {1, L"Manual"},           {2, L"Normal program"},
    {3, L"Aperture priority"}, {4, L"Shutter priority"}, {5, L"Creative program"},
    {6, L"Action program"},    {7, L"Portrait mode"},    {8, L"Landscape mode"},
};
constexpr Code kSensitivityType[] = {
    {0, L"Unknown"},
    {1, L"Standard output sensitivity"},
    {2, L"Recommended exposure index"},
    {3, L"ISO speed"},
    {4, L"Standard output sensitivity and recommended exposure index"},
    {5, L"Standard output sensitivity and ISO speed"},
    {6, L"Recommended exposure index and ISO speed"},
    {7, L"Standard output sensitivity, recommended exposure index and ISO speed"},
};
constexpr Code kMeteringMode[] = {
    {0, L"Unknown"}, {1, L"Average"},    {2, L"Centre-weighted average"},
    {3, L"Spot"},    {4, L"Multi-spot"}, {5, L"Pattern"},
    {6, L"Partial"}, {255, L"Other"},
};
constexpr Code kLightSource[] = {
    {0, L"Unknown"},
    {1, L"Daylight"},
    {2, L"Fluorescent"},
    {3, L"Tungsten (incandescent)"},
    {4, L"Flash"},
    {9, L"Fine weather"},
    {10, L"Cloudy weather"},
    {11, L"Shade"},
    {12, L"Daylight fluorescent"},
    {13, L"Day white fluorescent"},
    {14, L"Cool white fluorescent"},
    {15, L"White fluorescent"},
    {16, L"Warm white fluorescent"},
    {17, L"Standard light A"},
    {18, L"Standard light B"},
    {19, L"Standard light C"},
    {20, L"D55"},
    {21, L"D65"},
    {22, L"D75"},
    {23, L"D50"},
    {24, L"ISO studio tungsten"},
    {255, L"Other light source"},
};
constexpr Code kColorSpace[] = {{1, L"sRGB"}, {65535, L"Uncalibrated"}};
constexpr Code kFocalPlaneUnit[] = {{1, L"No unit"}, {2, L"Inches"}, {3, L"Centimetres"}};
constexpr Code kSensingMethod[] = {
    {1, L"Not defined"},
    {2, L"One-chip colour area sensor"},
    {3, L"Two-chip colour area sensor"},
    {4, L"Three-chip colour area sensor"},
    {5, L"Colour sequential area sensor"},
    {7, L"Trilinear sensor"},
    {8, L"Colour sequential linear sensor"},
};
constexpr Code kFileSource[] = {
    {0, L"Others"},
    {1, L"Film scanner"},
    {2, L"Reflection print scanner"},
    {3, L"Digital still camera"},
};
constexpr Code kSceneType[] = {{1, L"Directly photographed"}};
constexpr Code kCustomRendered[] = {{0, L"Normal process"}, {1, L"Custom process"}};
constexpr Code kExposureMode[] = {
    {0, L"Auto exposure"}, {1, L"Manual exposure"}, {2, L"Auto bracket"}};
constexpr Code kWhiteBalance[] = {{0, L"Auto white balance"}, {1, L"Manual white balance"}};
constexpr Code kSceneCapture[] = {
    {0, L"Standard"}, {1, L"Landscape"}, {2, L"Portrait"}, {3, L"Night scene"}};
constexpr Code kGainControl[] = {
    {0, L"None"},          {1, L"Low gain up"},    {2, L"High gain up"},
    {3, L"Low gain down"}, {4, L"High gain down"},
};
constexpr Code kContrast[] = {{0, L"Normal"}, {1, L"Soft"}, {2, L"Hard"}};
constexpr Code kSaturation[] = {{0, L"Normal"}, {1, L"Low saturation"}, {2, L"High saturation"}};
constexpr Code kSharpness[] = {{0, L"Normal"}, {1, L"Soft"}, {2, L"Hard"}};
constexpr Code kDistanceRange[] = {
    {0, L"Unknown"}, {1, L"Macro"}, {2, L"Close view"}, {3, L"Distant view"}};
constexpr Code kCompositeImage[] = {
    {0, L"Unknown"},
    {1, L"Not a composite image"},
    {2, L"General composite image"},
    {3, L"Composite image captured while shooting"},
};
constexpr Code kAltitudeRef[] = {{0, L"Above sea level"}, {1, L"Below sea level"}};
constexpr Code kDifferential[] = {{0, L"Without correction"}, {1, L"Correction applied"}};

// Ties one directory and tag to its table of codes; Meaning consults these before any other way of
// explaining a value.
struct EnumTag {
  TagDir dir;
  std::uint32_t tag;
  // The code table searched by FromCodes for this tag.
  std::span<const Code> codes;
};

// Directories here are never Thumbnail: Meaning maps thumbnail entries to Image before the search,
// so thumbnail entries share these image tables. The search stops at the first match.
constexpr EnumTag kEnumTags[] = {
    {TagDir::Image, 274, kOrientation},      {TagDir::Image, 296, kResolutionUnit},
    {TagDir::Image, 259, kCompression},      {TagDir::Image, 262, kPhotometric},
    {TagDir::Image, 284, kPlanar},           {TagDir::Image, 531, kYCbCrPositioning},
    {TagDir::Image, 266, kFillOrder},        {TagDir::Image, 317, kPredictor},
    {TagDir::Image, 338, kExtraSamples},     {TagDir::Exif, 34850, kExposureProgram},
    {TagDir::Exif, 34864, kSensitivityType}, {TagDir::Exif, 37383, kMeteringMode},
    {TagDir::Exif, 37384, kLightSource},     {TagDir::Exif, 40961, kColorSpace},
    {TagDir::Exif, 41488, kFocalPlaneUnit},  {TagDir::Exif, 41495, kSensingMethod},
    {TagDir::Exif, 41728, kFileSource},      {TagDir::Exif, 41729, kSceneType},
    {TagDir::Exif, 41985, kCustomRendered},  {TagDir::Exif, 41986, kExposureMode},
    {TagDir::Exif, 41987, kWhiteBalance},    {TagDir::Exif, 41990, kSceneCapture},
    {TagDir::Exif, 41991, kGainControl},     {TagDir::Exif, 41992, kContrast},
    {TagDir::Exif, 41993, kSaturation},      {TagDir::Exif, 41994, kSharpness},
    {TagDir::Exif, 41996, kDistanceRange},   {TagDir::Exif, 42080, kCompositeImage},
    {TagDir::Gps, 5, kAltitudeRef},          {TagDir::Gps, 30, kDifferential},
};

// Text that is not a single whole number gives "" (no meaning), while an unlisted number gives
// "Unknown (n)". With the orientation table, "6" gives "Rotate 90° clockwise" and "9" gives
// "Unknown (9)".
std::wstring FromCodes(std::span<const Code> codes, std::wstring_view text) {
  const std::optional<std::int64_t> v = Whole(text);
  if (!v) return L"";
  for (const Code& c : codes) {
    if (c.value == *v) return c.text;
  }
  return Unknown(*v);
}

// Reference letters of the GPS directory.
struct Letter {
  // The reference code as stored, matched after trimming the spaces around it.
  const wchar_t* code;
  // Description shown in place of the code.
  const wchar_t* text;
};
constexpr Letter kNorthSouth[] = {{L"N", L"North"}, {L"S", L"South"}};
constexpr Letter kEastWest[] = {{L"E", L"East"}, {L"W", L"West"}};
constexpr Letter kStatus[] = {{L"A", L"Measurement in progress"},
                              {L"V", L"Measurement interrupted"}};
constexpr Letter kMeasureMode[] = {{L"2", L"Two-dimensional measurement"},
                                   {L"3", L"Three-dimensional measurement"}};
constexpr Letter kSpeedUnit[] = {{L"K", L"km/h"}, {L"M", L"mph"}, {L"N", L"knots"}};
constexpr Letter kDirectionRef[] = {{L"T", L"True north"}, {L"M", L"Magnetic north"}};
constexpr Letter kDistanceUnit[] = {{L"K", L"km"}, {L"M", L"miles"}, {L"N", L"nautical miles"}};
// Codes here are three characters, unlike the one-letter GPS references.
constexpr Letter kInteropIndex[] = {{L"R98", L"DCF basic file (sRGB)"},
                                    {L"R03", L"DCF option file (Adobe RGB)"},
                                    {L"THM", L"DCF thumbnail file"}};

// Ties one directory and tag to the reference codes its values use.
struct LetterTag {
  TagDir dir;
  std::uint32_t tag;
  std::span<const Letter> letters;
};

// The hemisphere tables serve both the position and destination references, and kDirectionRef
// serves three different reference tags.
constexpr LetterTag kLetterTags[] = {
    {TagDir::Gps, 1, kNorthSouth},    {TagDir::Gps, 3, kEastWest},
    {TagDir::Gps, 19, kNorthSouth},   {TagDir::Gps, 21, kEastWest},
    {TagDir::Gps, 9, kStatus},        {TagDir::Gps, 10, kMeasureMode},
    {TagDir::Gps, 12, kSpeedUnit},    {TagDir::Gps, 14, kDirectionRef},
    {TagDir::Gps, 16, kDirectionRef}, {TagDir::Gps, 23, kDirectionRef},
    {TagDir::Gps, 25, kDistanceUnit}, {TagDir::Interop, 1, kInteropIndex},
};

// Trims spaces only, not tabs. Text that is empty or all spaces gives "".
std::wstring Trimmed(std::wstring_view text) {
  const std::size_t a = text.find_first_not_of(L' ');
  if (a == std::wstring_view::npos) return L"";
  // The end index is inclusive, hence the +1: "  N " gives "N".
  return std::wstring(text.substr(a, text.find_last_not_of(L' ') - a + 1));
}

// Exact, case-sensitive match on the trimmed text, so "n" does not match "N"; null when nothing
// matches.
const wchar_t* FromLetters(std::span<const Letter> letters, std::wstring_view text) {
  const std::wstring t = Trimmed(text);
  for (const Letter& l : letters) {
    if (t == l.code) return l.text;
  }
  return nullptr;
}

// --- the field's place ---------------------------------------------------------------

struct Place {
  // Directory the entry belongs to; kept as Image for XMP properties of the "tiff" namespace.
  TagDir dir = TagDir::Image;
  // Tag number, from the "{ushort=N}" component or from the tag the XMP name stands for.
  std::uint32_t tag = 0;
  // Set when the key names an XMP property; Meaning then skips the reference-letter tables.
  bool xmp = false;
  std::wstring_view base;  // the key up to and including its last "/"
};

// Parses "{ushort=N}" into N; anything else, including a component with no digits, returns false.
bool TagNumber(std::wstring_view c, std::uint32_t* tag) {
  constexpr std::wstring_view kHead = L"{ushort=";
  // The size test requires at least one character between the head and the closing brace.
  if (c.size() <= kHead.size() + 1 || c.substr(0, kHead.size()) != kHead || c.back() != L'}') {
    return false;
  }
  std::uint32_t n = 0;
  for (std::size_t i = kHead.size(); i + 1 < c.size(); ++i) {
    // Refusing to go on once n exceeds 6553 keeps n * 10 + 9 below 65539, so the unsigned value
    // cannot overflow; "{ushort=70000}" fails at its fifth digit.
    if (c[i] < L'0' || c[i] > L'9' || n > 6553) return false;
    n = n * 10 + static_cast<std::uint32_t>(c[i] - L'0');
  }
  *tag = n;
  // Values from 65536 to 65539 pass the loop but fail here; *tag is still written in that case.
  return n <= 65535;
}

// Where the field's key puts it: an entry of one of the EXIF directories
// ("/app1/ifd/exif/{ushort=33434}", with any key prefix) or a top-level XMP
// property of the EXIF or TIFF namespaces ("/xmp/exif:FNumber").
bool PlaceOf(std::wstring_view key, Place* place) {
  // Example: for "/app1/ifd/exif/{ushort=33434}" the last component is "{ushort=33434}", the
  // parent is "exif", and the base is "/app1/ifd/exif/".
  const std::size_t cut = key.rfind(L'/');
  // A key with no slash, or with a slash only at its start, has no parent component and is not
  // placed.
  if (cut == std::wstring_view::npos || cut == 0) return false;
  const std::wstring_view last = key.substr(cut + 1);
  // The search starts just before the last slash; when no earlier slash exists, the parent runs
  // from the start of the key.
  const std::size_t up = key.rfind(L'/', cut - 1);
  const std::wstring_view parent = key.substr(up == std::wstring_view::npos ? 0 : up + 1,
                                              cut - (up == std::wstring_view::npos ? 0 : up + 1));
  // The base is stored before any check, so it is set even when the function returns false.
  place->base = key.substr(0, cut + 1);
  // Properties directly under an "…xmp" or "xmpext" parent are read as XMP names. A nested
  // property has another component as its parent, so it does not match here.
  if (parent.ends_with(L"xmp") || parent == L"xmpext") {
    const TagName* name = nullptr;
    place->xmp = true;
    // Names outside the "exif", "exifEX" and "tiff" namespaces, and unknown names within them,
    // leave the field without a place.
    if (!XmpTag(last, &place->dir, &name)) return false;
    place->tag = name->tag;
    // Returns false for GPS properties even though dir and tag were resolved.
    return place->dir != TagDir::Gps;  // XMP writes coordinates in a form of its own
  }
  // Outside XMP the last component must be a "{ushort=N}" tag and the parent one of the five
  // directory names below.
  if (!TagNumber(last, &place->tag)) return false;
  if (parent == L"exif") {
    place->dir = TagDir::Exif;
  } else if (parent == L"gps") {
    place->dir = TagDir::Gps;
  } else if (parent == L"interop") {
    place->dir = TagDir::Interop;
  } else if (parent == L"thumb") {
    place->dir = TagDir::Thumbnail;
  } else if (parent == L"ifd") {
    place->dir = TagDir::Image;
  } else {
    return false;
  }
  return true;
}

// The current value of another entry of the same directory, or null when the
// document has none (or it is marked for removal).
const std::wstring* Sibling(const MetaDoc& doc, const Place& place, std::uint32_t tag) {
  // Builds the sibling key from the same base: base "/app1/ifd/gps/" and tag 1 give
  // "/app1/ifd/gps/{ushort=1}". For an XMP place the base ends at the XMP parent, so a lookup
  // there searches for a "{ushort=}" key under that parent.
  const std::wstring key = std::wstring(place.base) + L"{ushort=" + std::to_wstring(tag) + L"}";
  // Linear search over every field for each call; the returned pointer refers into doc.fields and
  // lasts only while that vector is unchanged.
  for (const MetaField& f : doc.fields) {
    if (f.key == key && !f.removed) return &f.value;
  }
  return nullptr;
}

// --- meanings of single tags -----------------------------------------------------------

std::wstring Flash(std::wstring_view text) {
  // The value is a bit field. For example, 25 (binary 11001) has bit 0 set and mode bits 3 and 4
  // equal to 3, giving "Flash fired, auto mode"; 16 gives "Flash did not fire, forced off".
  const std::optional<std::int64_t> v = Whole(text);
  if (!v) return L"";
  // Bits beyond the seven defined ones make the whole value unknown.
  if (*v < 0 || *v > 0x7F) return Unknown(*v);
  const std::int64_t bits = *v;
  // Bit 0x20 without the fired bit gives only this text; 32 gives "No flash function".
  if ((bits & 0x20) && !(bits & 1)) return L"No flash function";
  std::wstring out = bits & 1 ? L"Flash fired" : L"Flash did not fire";
  // Bits 3 and 4 select the mode. Mode 0 has no text, so nothing is appended for it.
  static const wchar_t* const kMode[] = {nullptr, L"forced on", L"forced off", L"auto mode"};
  if (const wchar_t* mode = kMode[(bits >> 3) & 3]) out += std::wstring(L", ") + mode;
  // Bits 1 and 2 give the strobe return status; 0 appends nothing.
  static const wchar_t* const kReturn[] = {nullptr, L"reserved return code",
                                           L"return light not detected", L"return light detected"};
  if (const wchar_t* ret = kReturn[(bits >> 1) & 3]) out += std::wstring(L", ") + ret;
  // Bit 0x40 adds red-eye reduction to whatever was built above.
  if (bits & 0x40) out += L", red-eye reduction";
  return out;
}

// APEX values are logarithms in base 2. A shutter value v means 2^-v seconds, so "8" gives 1/256 s
// and "1/256 s". An aperture value v means f/2^(v/2), so "5" gives 5.657 and "f/5.7".
std::wstring Apex(std::wstring_view text, bool shutter) {
  const std::optional<double> v = OneNumber(text);
  // 2^±40 covers any exposure or aperture a lens and a shutter can make.
  if (!v || *v < -40 || *v > 40) return L"";
  // Seconds and FNumber apply their own range limits, so an extreme result still gives "".
  return shutter ? Seconds(std::exp2(-*v)) : FNumber(std::exp2(*v / 2));
}

// Brightness passes unknownAllOnes as true, exposure bias as false. The all-ones check runs before
// parsing, so for brightness a numerator of -1 reads as "Unknown" whatever the denominator.
std::wstring Ev(std::wstring_view text, bool unknownAllOnes) {
  if (unknownAllOnes && AllOnesNumerator(text)) return L"Unknown";
  const std::optional<double> v = OneNumber(text);
  // Values beyond ±99 EV give no meaning. Otherwise "-1/3" gives "-0.33 EV", "2/3" gives "+0.67
  // EV" and "0/1" gives "0 EV".
  if (!v || std::fabs(*v) > 99) return L"";
  return Signed(*v, 2) + L" EV";
}

// Callers include any leading space in `unit`. OneNumber already bounds the value by kLargest, so
// Fixed never returns "" here.
std::wstring WithUnit(std::wstring_view text, int decimals, const wchar_t* unit) {
  const std::optional<double> v = OneNumber(text);
  if (!v) return L"";
  return Fixed(*v, decimals) + unit;
}

// The four values are smallest focal length, largest focal length, then the f-numbers at those two
// lengths. "24/1 70/1 28/10 28/10" gives "24-70 mm f/2.8"; "50/1 50/1 18/10 18/10" gives "50 mm
// f/1.8"; four unknown values give "".
std::wstring LensSpecification(std::wstring_view text) {
  const std::vector<std::wstring_view> tokens = Tokens(text);
  if (tokens.size() != 4) return L"";
  // "0/0" marks a value the lens does not give.
  double v[4];
  for (int i = 0; i < 4; ++i) {
    const std::optional<double> n = NumberOf(tokens[static_cast<std::size_t>(i)]);
    // Values that do not parse, are zero or negative, or reach a million become 0, and any part
    // that is 0 is left out.
    v[i] = n && *n > 0 && *n < 1e6 ? *n : 0;
  }
  std::wstring out;
  if (v[0] > 0) {
    out = Fixed(v[0], 1);
    // A focal range is shown only when the longest length exceeds the shortest.
    if (v[1] > v[0]) out += L"-" + Fixed(v[1], 1);
    out += L" mm";
  }
  if (v[2] > 0) {
    if (!out.empty()) out += L' ';
    out += L"f/" + Fixed(v[2], 1);
    // The two f-numbers are compared as rounded texts, so 2.8 and 2.84 print as one value.
    if (v[3] > 0 && Fixed(v[3], 1) != Fixed(v[2], 1)) out += L"-" + Fixed(v[3], 1);
  }
  return out;
}

// "0232" is version 2.32; "0100" is 1.0.
std::wstring Version(std::wstring_view text) {
  // Exactly four digits; surrounding spaces are trimmed first, and any other length or character
  // gives "".
  const std::wstring t = Trimmed(text);
  if (t.size() != 4 || t.find_first_not_of(L"0123456789") != std::wstring::npos) return L"";
  std::wstring minor = t.substr(2);
  // Only one trailing zero is dropped, so "0220" gives "2.2", "0221" gives "2.21" and "0100" keeps
  // one zero as "1.0".
  if (minor[1] == L'0') minor.pop_back();
  return std::to_wstring((t[0] - L'0') * 10 + (t[1] - L'0')) + L"." + minor;
}

// Each token is either a component name or its code from 1 to 6; "0" and "-" mark unused slots and
// are skipped. "1 2 3 0" gives "YCbCr". Any other token gives "", and so does empty text.
std::wstring Components(std::wstring_view text) {
  static const wchar_t* const kParts[] = {L"", L"Y", L"Cb", L"Cr", L"R", L"G", L"B"};
  std::wstring out;
  for (std::wstring_view t : Tokens(text)) {
    if (t == L"-" || t == L"0") continue;
    bool found = false;
    for (std::size_t k = 1; k < 7 && !found; ++k) {
      // A one-character token matches code k when it is the digit k, so "4" stands for "R".
      if (t == kParts[k] || (t.size() == 1 && t[0] == static_cast<wchar_t>(L'0' + k))) {
        out += kParts[k];
        found = true;
      }
    }
    if (!found) return L"";
  }
  return out;
}

// Resolution with the unit that the sibling unit tag names. "72/1" with unit "2" gives "72 dpi";
// "300/1" with unit "3" gives "300 dots per cm".
std::wstring ResolutionOf(const MetaDoc& doc, const Place& place, std::wstring_view text,
                          std::uint32_t unitTag, const wchar_t* perInch, const wchar_t* perCm) {
  const std::optional<double> v = OneNumber(text);
  if (!v || *v < 0) return L"";
  // Both directories take inches when the unit is missing.
  std::int64_t unit = 2;
  // A unit entry that is present but not a whole number becomes 0, and the number is then shown
  // with no unit.
  if (const std::wstring* u = Sibling(doc, place, unitTag)) unit = Whole(*u).value_or(0);
  const std::wstring n = Fixed(*v, 2);
  if (unit == 2) return n + perInch;
  if (unit == 3) return n + perCm;
  return n;
}

// Degrees, minutes and seconds with the hemisphere, then decimal degrees
// (negative south and west).
std::wstring Coordinate(const MetaDoc& doc, const Place& place, std::wstring_view text,
                        std::uint32_t refTag, double limit, std::span<const Letter> hemispheres) {
  // Degrees, minutes and seconds must all be non-negative, and the sum must stay within `limit`:
  // 90 for latitudes, 180 for longitudes.
  const std::vector<double> v = NumbersOf(text, 3);
  if (v.empty() || v[0] < 0 || v[1] < 0 || v[2] < 0) return L"";
  const double total = v[0] + v[1] / 60 + v[2] / 3600;
  if (total > limit) return L"";
  std::wstring letter;
  if (const std::wstring* ref = Sibling(doc, place, refTag)) {
    // The hemisphere letter is kept only when it is one of the letters given; any other reference
    // is ignored.
    if (FromLetters(hemispheres, *ref)) letter = Trimmed(*ref);
  }
  // Rounding once to hundredths of an arcsecond lets carries happen, so 59.999″ becomes the next
  // minute instead of "60.00″". "51/1 30/1 1234/100" gives 18541234, split into 51°, 30′ and
  // 12.34″.
  const auto hundredths = static_cast<std::int64_t>(std::llround(total * 360000));
  const std::int64_t degrees = hundredths / 360000, minutes = hundredths / 6000 % 60,
                     seconds = hundredths % 6000;
  std::wstring out = std::to_wstring(degrees) + L"° " + std::to_wstring(minutes) + L"′ " +
                     std::to_wstring(seconds / 100) + L"." + TwoDigits(seconds % 100) + L"″";
  if (!letter.empty()) out += L" " + letter;
  // Only S and W make the decimal form negative; with no letter it stays positive.
  const bool negative = letter == L"S" || letter == L"W";
  // Example: with "N" the text is "51° 30′ 12.34″ N (51.503428)"; with "S" the decimal becomes
  // -51.503428. A total of exactly 0 is never negated.
  return out + L" (" + Fixed(negative && total > 0 ? -total : total, 6) + L")";
}

// The reference only adds words; the number is never negated. "1234/10" with reference "1" gives
// "123.4 m below sea level"; a missing or other reference adds nothing.
std::wstring Altitude(const MetaDoc& doc, const Place& place, std::wstring_view text) {
  const std::optional<double> v = OneNumber(text);
  if (!v || *v < 0) return L"";
  std::wstring out = Fixed(*v, 2) + L" m";
  if (const std::wstring* ref = Sibling(doc, place, 5)) {
    const std::optional<std::int64_t> r = Whole(*ref);
    // Comparing the optional with a number is false when the reference is not a whole number, so
    // neither phrase is added then.
    if (r == 0) out += L" above sea level";
    if (r == 1) out += L" below sea level";
  }
  return out;
}

// Hours and minutes must be whole, and seconds may reach up to 61, which leaves room for a leap
// second.
std::wstring UtcTime(std::wstring_view text) {
  const std::vector<double> v = NumbersOf(text, 3);
  if (v.empty() || v[0] < 0 || v[0] >= 24 || v[1] < 0 || v[1] >= 60 || v[2] < 0 || v[2] >= 61 ||
      v[0] != std::floor(v[0]) || v[1] != std::floor(v[1])) {
    return L"";
  }
  const auto hundredths = static_cast<std::int64_t>(std::llround(v[2] * 100));
  std::wstring out = TwoDigits(static_cast<std::int64_t>(v[0])) + L":" +
                     TwoDigits(static_cast<std::int64_t>(v[1])) + L":" +
                     TwoDigits(hundredths / 100);
  // Fractional seconds are shown with at most two digits and no trailing zero: "14/1 5/1 3050/100"
  // gives "14:05:30.5 UTC".
  if (hundredths % 100) {
    std::wstring frac = TwoDigits(hundredths % 100);
    if (frac.back() == L'0') frac.pop_back();
    out += L"." + frac;
  }
  return out + L" UTC";
}

std::wstring GpsVersion(std::wstring_view text) {
  const std::vector<std::wstring_view> tokens = Tokens(text);
  if (tokens.size() != 4) return L"";
  std::wstring out;
  for (std::wstring_view t : tokens) {
    const std::optional<std::int64_t> v = Whole(t);
    if (!v || *v < 0 || *v > 255) return L"";
    if (!out.empty()) out += L'.';
    out += std::to_wstring(*v);
  }
  return out;
}

// The unit comes from the sibling reference, or is `fallback` when the reference is missing or not
// a listed letter. Speed "50/1" with "M" gives "50 mph", and with no reference "50 km/h".
std::wstring WithRefUnit(const MetaDoc& doc, const Place& place, std::wstring_view text,
                         std::uint32_t refTag, std::span<const Letter> units,
                         const wchar_t* fallback) {
  const std::optional<double> v = OneNumber(text);
  if (!v || *v < 0) return L"";
  const wchar_t* unit = fallback;
  if (const std::wstring* ref = Sibling(doc, place, refTag)) {
    if (const wchar_t* u = FromLetters(units, *ref)) unit = u;
  }
  return Fixed(*v, 2) + L" " + unit;
}

// Bearings from 0 to 360 degrees; "180/1" with reference "M" gives "180° magnetic". Any other
// reference adds nothing.
std::wstring Direction(const MetaDoc& doc, const Place& place, std::wstring_view text,
                       std::uint32_t refTag) {
  const std::optional<double> v = OneNumber(text);
  if (!v || *v < 0 || *v > 360) return L"";
  std::wstring out = Fixed(*v, 2) + L"°";
  if (const std::wstring* ref = Sibling(doc, place, refTag)) {
    const std::wstring r = Trimmed(*ref);
    if (r == L"T") out += L" true";
    if (r == L"M") out += L" magnetic";
  }
  return out;
}

// Only the two resolution tags are formatted here; other image tags are explained by the code
// tables or not at all.
std::wstring ImageMeaning(const MetaDoc& doc, const Place& place, std::wstring_view text) {
  switch (place.tag) {
    case 282:
    case 283:
      return ResolutionOf(doc, place, text, 296, L" dpi", L" dots per cm");
    default:
      return L"";
  }
}

// Tag-specific forms for EXIF entries. A tag missing from both this switch and the code tables
// gets no meaning, so the raw value is shown.
std::wstring ExifMeaning(const MetaDoc& doc, const Place& place, std::wstring_view text) {
  switch (place.tag) {
    // Exposure time is stored in seconds: "1/250" gives "1/250 s".
    case 33434: {
      const std::optional<double> v = OneNumber(text);
      return v ? Seconds(*v) : L"";
    }
    case 33437: {
      const std::optional<double> v = OneNumber(text);
      return v ? FNumber(*v) : L"";
    }
    // Needs a single whole number above zero, so a value of several tokens gives no meaning.
    case 34855: {
      const std::optional<std::int64_t> v = Whole(text);
      return v && *v > 0 ? L"ISO " + std::to_wstring(*v) : L"";
    }
    case 36864:
    case 40960:
      return Version(text);
    case 37121:
      return Components(text);
    case 37122:
      return WithUnit(text, 2, L" bits per pixel");
    case 37377:
      return Apex(text, true);
    case 37378:
    case 37381:
      return Apex(text, false);
    case 37379:
      return Ev(text, true);
    case 37380:
      return Ev(text, false);
    // A numerator of 0 means the distance is unknown, and all ones means infinity; both are
    // checked before the number is parsed.
    case 37382: {
      if (Numerator(text) == L"0") return L"Unknown";
      if (Numerator(text) == L"4294967295") return L"Infinity";
      return WithUnit(text, 2, L" m");
    }
    case 37385:
      return Flash(text);
    case 37386:
      return WithUnit(text, 2, L" mm");
    case 37888:
    case 37889:
    case 37890:
    case 37891:
    case 37892:
    case 37893: {
      if (AllOnesNumerator(text)) return L"Unknown";
      // Indexed by tag minus 37888, so the order must match the six consecutive tags of the case
      // labels above.
      static const wchar_t* const kUnits[] = {L" °C", L" %", L" hPa", L" m", L" mGal", L"°"};
      return WithUnit(text, 2, kUnits[place.tag - 37888]);
    }
    case 41483:
      return WithUnit(text, 2, L" BCPS");
    case 41486:
    case 41487:
      return ResolutionOf(doc, place, text, 41488, L" pixels per inch", L" pixels per cm");
    // A numerator of 0 means digital zoom was not used; otherwise "2/1" gives "2×".
    case 41988: {
      if (Numerator(text) == L"0") return L"Not used";
      const std::optional<double> v = OneNumber(text);
      return v && *v > 0 ? Fixed(*v, 2) + L"×" : L"";
    }
    // 0 means unknown; "50" gives "50 mm".
    case 41989: {
      const std::optional<std::int64_t> v = Whole(text);
      if (!v || *v < 0) return L"";
      return *v == 0 ? L"Unknown" : std::to_wstring(*v) + L" mm";
    }
    case 42034:
      return LensSpecification(text);
    default:
      return L"";
  }
}

// Each value tag is paired with its reference tag. Coordinates also take their range limit and the
// hemisphere letters that count as valid.
std::wstring GpsMeaning(const MetaDoc& doc, const Place& place, std::wstring_view text) {
  switch (place.tag) {
    case 0:
      return GpsVersion(text);
    case 2:
      return Coordinate(doc, place, text, 1, 90, kNorthSouth);
    case 4:
      return Coordinate(doc, place, text, 3, 180, kEastWest);
    case 20:
      return Coordinate(doc, place, text, 19, 90, kNorthSouth);
    case 22:
      return Coordinate(doc, place, text, 21, 180, kEastWest);
    case 6:
      return Altitude(doc, place, text);
    case 7:
      return UtcTime(text);
    case 13:
      return WithRefUnit(doc, place, text, 12, kSpeedUnit, L"km/h");
    case 15:
      return Direction(doc, place, text, 14);
    case 17:
      return Direction(doc, place, text, 16);
    case 24:
      return Direction(doc, place, text, 23);
    case 26:
      return WithRefUnit(doc, place, text, 25, kDistanceUnit, L"km");
    case 31:
      return WithUnit(text, 2, L" m");
    default:
      return L"";
  }
}

// Whether `part` appears in `text` as a whole word: bounded by the ends,
// spaces or parentheses.
bool ShowsWord(std::wstring_view text, std::wstring_view part) {
  // An empty part counts as shown. Every occurrence is tried, so "ISO 1000" does not show "100"
  // but "ISO 100" does, and "9" is shown in "Unknown (9)" because parentheses count as edges.
  if (part.empty()) return true;
  auto edge = [](wchar_t c) { return c == L' ' || c == L'(' || c == L')'; };
  for (std::size_t at = text.find(part); at != std::wstring_view::npos;
       at = text.find(part, at + 1)) {
    const std::size_t end = at + part.size();
    if ((at == 0 || edge(text[at - 1])) && (end == text.size() || edge(text[end]))) return true;
  }
  return false;
}

}  // namespace

// Turns a field's stored text into a readable meaning, or "" when there is none. Code tables are
// tried first, then reference letters, then the per-directory formatters; fields whose key cannot
// be placed get "".
std::wstring Meaning(const MetaDoc& doc, const MetaField& field) {
  Place place;
  if (!PlaceOf(field.key, &place)) return L"";
  const std::wstring_view text = field.value;
  // The thumbnail's directory is an image directory of its own.
  const TagDir dir = place.dir == TagDir::Thumbnail ? TagDir::Image : place.dir;
  std::wstring out;
  bool found = false;
  // The search stops at the first match, and `found` blocks both later stages even when FromCodes
  // returns "".
  for (const EnumTag& e : kEnumTags) {
    if (e.dir == dir && e.tag == place.tag) {
      out = FromCodes(e.codes, text);
      found = true;
      break;
    }
  }
  for (const LetterTag& l : kLetterTags) {
    // Reference letters are skipped for XMP fields and for tags already matched in the code
    // tables.
    if (found || place.xmp) break;
    if (l.dir == dir && l.tag == place.tag) {
      found = true;
      if (const wchar_t* t = FromLetters(l.letters, text)) {
        out = t;
      } else if (l.dir == TagDir::Gps && !Trimmed(text).empty() && Trimmed(text).size() <= 4) {
        out = L"Unknown (" + Trimmed(text) + L")";
      }
    }
  }
  if (!found) {
    switch (dir) {
      case TagDir::Image:
        out = ImageMeaning(doc, place, text);
        break;
      case TagDir::Exif:
        out = ExifMeaning(doc, place, text);
        break;
      case TagDir::Gps:
        out = GpsMeaning(doc, place, text);
        break;
      case TagDir::Interop:
        // Interoperability tag 2 holds a four-digit version, so "0100" gives "1.0".
        if (place.tag == 2) out = Version(text);
        break;
      default:
        break;
    }
  }
  // A meaning identical to the stored text adds nothing, so it is dropped.
  return out == text ? L"" : out;
}

// The text shown for a field: the raw value when it has no meaning, otherwise the meaning,
// followed by the raw value in parentheses after two spaces unless the meaning already contains it
// as a word. "100" for ISO gives "ISO 100"; orientation "6" gives "Rotate 90° clockwise  (6)".
std::wstring DisplayValue(const MetaDoc& doc, const MetaField& field) {
  const std::wstring meaning = Meaning(doc, field);
  if (meaning.empty()) return field.value;
  const std::wstring stored = Trimmed(field.value);
  // The check uses the trimmed value, while the parenthesised copy below uses the value as stored.
  if (stored.empty() || ShowsWord(meaning, stored)) return meaning;
  return meaning + L"  (" + field.value + L")";
}

// Returns the label of a tag within its directory, or null when the directory's table does not
// list it.
const wchar_t* StandardTagLabel(TagDir dir, std::uint32_t tag) {
  // In the thumbnail directory, tags 513 and 514 give the position and size of the thumbnail, so
  // they take these labels instead of the TIFF table's.
  if (dir == TagDir::Thumbnail) {
    if (tag == 513) return L"Thumbnail offset";
    if (tag == 514) return L"Thumbnail length";
  }
  const TagName* name = FindTag(NamesOf(dir), tag);
  return name ? name->label : nullptr;
}

// Builds a label from an XMP path: "dc:title/x-default" gives "Title", "dc:creator/{ulong=0}"
// gives "Creator 1", "dc:title/fr-FR" gives "Title (fr-FR)", and
// "xmpMM:History/{ulong=2}/stEvt:action" gives "History 3 / Action".
std::wstring XmpLabel(std::wstring_view path) {
  std::vector<std::wstring_view> parts;
  // Splits at every slash; `<=` makes an empty path give one empty part, and a trailing slash give
  // an empty last part.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find(L'/', at), path.size());
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // The label is "" unless the first part is a known property, so unknown top-level properties get
  // no label here.
  if (parts.empty() || !XmpPropertyLabel(parts[0])) return L"";
  std::wstring label;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::wstring_view c = parts[i];
    constexpr std::wstring_view kItem = L"{ulong=";
    if (c.size() > kItem.size() + 1 && c.substr(0, kItem.size()) == kItem && c.back() == L'}') {
      // Items count from 1 for people, from 0 in the path.
      const std::wstring_view digits = c.substr(kItem.size(), c.size() - kItem.size() - 1);
      std::uint64_t n = 0;
      // Nine digits at most keeps n well inside 64 bits; a component with other characters is
      // shown as written after " / ".
      bool ok = digits.size() <= 9;
      for (wchar_t d : digits) {
        ok = ok && d >= L'0' && d <= L'9';
        n = n * 10 + static_cast<std::uint64_t>(d - L'0');
      }
      label += ok ? L" " + std::to_wstring(n + 1) : L" / " + std::wstring(c);
    } else if (c.find(L':') != std::wstring_view::npos || c.find(L'{') != std::wstring_view::npos) {
      const wchar_t* name = XmpPropertyLabel(c);
      // The separator is added only after the first part, since the label starts with the
      // top-level property.
      if (i) label += L" / ";
      label += name ? std::wstring(name) : std::wstring(c);
    } else if (c == L"x-default") {
      // The default language is the one shown without a mark.
    } else {
      // Any other component, such as a language tag, is shown in parentheses after the label built
      // so far.
      label += L" (" + std::wstring(c) + L")";
    }
  }
  return label;
}

// Accepts "record:dataset", as in "2:25", or a record 2 name, as in "Keywords"; both give
// "Keywords". Null when the table has no match.
const wchar_t* IptcLabel(std::wstring_view name) {
  const std::size_t colon = name.find(L':');
  if (colon != std::wstring_view::npos) {
    // Both sides go through Whole, so fractions and decimals are rejected, while spaces around the
    // numbers are allowed.
    const std::optional<std::int64_t> record = Whole(name.substr(0, colon));
    const std::optional<std::int64_t> dataset = Whole(name.substr(colon + 1));
    if (!record || !dataset || name.find(L'/') != std::wstring_view::npos) return nullptr;
    for (const IptcName& n : kIptcNames) {
      // The stored numbers are 8-bit, so a parsed record or dataset above 255 or below 0 never
      // matches.
      if (n.record == *record && n.dataset == *dataset) return n.label;
    }
    return nullptr;
  }
  for (const IptcName& n : kIptcNames) {
    // Only entries with a name can match in this form, so record 1 datasets are reached only by
    // number.
    if (n.name && name == n.name) return n.label;
  }
  return nullptr;
}

namespace {

// One image resource, identified by its numeric ID.
struct ResourceName {
  std::int64_t id;
  const wchar_t* label;
};
// The image resources Photoshop and photo software write.
constexpr ResourceName kResourceNames[] = {
    {1005, L"Resolution info"},
    {1006, L"Alpha channel names"},
    {1008, L"Caption (Photoshop)"},
    {1010, L"Background colour"},
    {1011, L"Print flags"},
    {1013, L"Colour halftoning"},
    {1016, L"Colour transfer functions"},
    {1024, L"Layer state"},
    {1026, L"Layer groups"},
    {1028, L"IPTC record"},
    {1032, L"Grid and guides"},
    {1033, L"Thumbnail (old form)"},
    {1034, L"Copyright flag"},
    {1035, L"URL"},
    {1036, L"Thumbnail"},
    {1037, L"Global lighting angle"},
    {1039, L"Colour profile"},
    {1041, L"Untagged colour profile"},
    {1043, L"Spot halftone"},
    {1044, L"Document ID seed"},
    {1045, L"Alpha channel names (Unicode)"},
    {1049, L"Global lighting altitude"},
    {1050, L"Slices"},
    {1053, L"Alpha identifiers"},
    {1054, L"URL list"},
    {1057, L"Version info"},
    {1058, L"EXIF data"},
    {1059, L"EXIF data (second)"},
    {1060, L"XMP packet"},
    {1061, L"IPTC digest"},
    {1062, L"Print scale"},
    {1064, L"Pixel aspect ratio"},
    {1069, L"Layer selection IDs"},
    {1072, L"Layer group IDs"},
    {1077, L"Display info"},
    {1082, L"Print info"},
    {1083, L"Print style"},
    {10000, L"Print flags info"},
};

}  // namespace

// The ID must be a single whole number: "1036" gives "Thumbnail", while "1036/1" or an unlisted ID
// gives null.
const wchar_t* PhotoshopResourceLabel(std::wstring_view id) {
  const std::optional<std::int64_t> n = Whole(id);
  if (!n) return nullptr;
  for (const ResourceName& r : kResourceNames) {
    if (r.id == *n) return r.label;
  }
  return nullptr;
}

}  // namespace meta
